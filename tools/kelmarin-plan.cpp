#include "cli.h"

int main(int argc, char** argv) {
  return kelmarin::plan_diag_main(argc, argv);
}
