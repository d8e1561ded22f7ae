// Finds or downloads llama-server and prints its path: the provisioning step of
// the other front ends, run by itself to check it.
#include <exception>
#include <iostream>

#include "fetch_server.h"

int main() {
  try {
    const std::string path = kelmarin::find_or_fetch_server();
    std::cout << path << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
