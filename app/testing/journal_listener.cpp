// journal_listener SOCKET: a journal-protocol socket of the test's own. Prints each entry's
// fields on one line ("MESSAGE=... PRIORITY=6 ..."), until it is stopped.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    std::string entry(buffer, static_cast<std::size_t>(n));
    for (char& c : entry) {
      if (c == '\n') c = ' ';
    }
    std::printf("%s\n", entry.c_str());
    std::fflush(stdout);
  }
}
