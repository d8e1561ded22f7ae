#include "app.h"

int main(int argc, char** argv) {
  return kelmarin::app_main(argc, argv);
}
