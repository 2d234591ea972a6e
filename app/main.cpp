/*
 * Runs the application and turns an escaping exception into a message on stderr and exit code 1.
 */
#include "startup.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  try {
    return vandrell::run_application(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "Vandrell: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "Vandrell: unexpected error\n";
  }
  return 1;
}
