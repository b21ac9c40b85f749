// The collector program: gathers the command line and hands it to the service.
#include <string>
#include <vector>

#include "collector/service.h"

int main(int argc, char** argv) {
    return collector::RunService(std::vector<std::string>(argv + 1, argv + argc),
                                 CRASH_REPORT_PROGRAM);
}
