#include "cli.h"

int main(int argc, char** argv) {
  return kelmarin::main_cli(argc, argv);
}
