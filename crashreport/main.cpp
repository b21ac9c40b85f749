// crash_report: what scripts/crash-report runs. See crash_report.h.
#include "crashreport/crash_report.h"

#include <iostream>

int main(int argc, char** argv) {
    return crashreport::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
