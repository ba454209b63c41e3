// Sleeps for a minute: a process for the job tests to end.
#include <windows.h>

int main()
{
    Sleep(60'000);
    return 0;
}
