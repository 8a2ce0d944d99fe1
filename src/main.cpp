#include "app/startup.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int const status = zarn::app::run_application(argc, argv);
    // The process ends here at once, with the window loop's status: nothing waits for the
    // runtime's threads or runs their teardown.
    std::fflush(nullptr);
    std::_Exit(status);
}
