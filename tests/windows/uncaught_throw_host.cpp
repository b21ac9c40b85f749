// A program with the launcher's start-up (the crash hand-off's static initialiser) whose own C++
// runtime meets an exception that nothing catches.
#include <stdexcept>

int main() {
    throw std::runtime_error("nobody catches this");
}
