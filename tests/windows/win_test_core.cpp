// A stand-in core for the service tests: answers TCP connections on
// 127.0.0.1:9090 (the service's controller address) until it is ended. A
// client that sends one byte makes it exit with that byte as its exit code,
// as a core that fails on its own would.
#include <winsock2.h>

int main()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9090);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0)
        return 1;
    while (true) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
            continue;
        unsigned char code = 0;
        const int got = recv(client, reinterpret_cast<char*>(&code), 1, 0);
        closesocket(client);
        if (got == 1)
            return code;
    }
}
