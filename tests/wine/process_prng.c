// What Windows 8 and later have and wine 8 does not: ProcessPrng, from
// bcryptprimitives.dll, which the Go runtime of the real core asks for at
// start and cannot run without. Put in a test prefix's system32 only.
#include <windows.h>

#include <ntsecapi.h>

BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size)
{
    while (size > 0) {
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!RtlGenRandom(data, chunk))
            return FALSE;
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
