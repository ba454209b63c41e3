// A module that loads but exports no entry.

extern "C" __declspec(dllexport) int something_else()
{
    return 0;
}
