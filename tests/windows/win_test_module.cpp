// Stands in for the application module in the host's tests: writes its
// arguments (UTF-8, one per line) to the file named by HOST_TEST_RECORD and
// returns the number after "--exit=" as the exit code.

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __declspec(dllexport) int lumora_app_main(int argc, char** argv)
{
    int code = 0;
    std::ofstream record(std::getenv("HOST_TEST_RECORD"), std::ios::binary);
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        record << argument << '\n';
        if (argument.rfind("--exit=", 0) == 0)
            code = std::atoi(argument.c_str() + 7);
    }
    return argv[argc] == nullptr ? code : 99;
}
