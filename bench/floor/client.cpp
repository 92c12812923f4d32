// The least a client of a model can do, to measure the program against: it sends a request body, read from
// a file, to a model over a plain socket and reads the reply, whose length its head gives.
//
//   floor_client URL BODY_FILE [STEPS]
//
// With STEPS, it sends the body STEPS times on one connection and runs `echo hi` through one bash after each
// reply. It prints its peak resident memory in KiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor_client: %s\n", what);
  std::exit(1);
}

/// A connection to http://127.0.0.1:PORT.
int connect_to(const std::string& url) {
  const size_t colon = url.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot connect");
  return fd;
}

/// Sends the request and reads the whole reply.
std::string exchange(int fd, const std::string& request) {
  for (size_t at = 0; at < request.size();) {
    const ssize_t sent = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) fail("cannot send");
    at += static_cast<size_t>(sent);
  }
  std::string reply;
  char buffer[65536];
  size_t head_end = std::string::npos, length = 0;
  while (head_end == std::string::npos || reply.size() < head_end + 4 + length) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) fail("the reply broke off");
    reply.append(buffer, static_cast<size_t>(got));
    if (head_end == std::string::npos && (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
      const char* field = strcasestr(reply.c_str(), "\r\ncontent-length:");
      length = field && field < reply.c_str() + head_end ? std::strtoul(field + 17, nullptr, 10) : 0;
    }
  }
  return reply;
}

/// A bash that stays, as the program's shell does.
class Shell {
 public:
  Shell() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    if (fork() == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("bash", "bash", "--noprofile", "--norc", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  void run(const std::string& command) {
    const std::string line = command + "; echo ::end::\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    std::string output;
    char buffer[4096];
    while (output.find("::end::\n") == std::string::npos) {
      const ssize_t got = read(from_, buffer, sizeof buffer);
      if (got <= 0) std::exit(1);
      output.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  int to_ = -1;
  int from_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor_client URL BODY_FILE [STEPS]\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(file), {}};
  const int steps = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string url = argv[1];
  const std::string host = url.substr(url.find("://") + 3);
  const std::string request = "POST /chat/completions HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connect_to(url);
  if (steps == 0) {
    exchange(fd, request);
  } else {
    Shell shell;
    for (int step = 0; step < steps; ++step) {
      exchange(fd, request);
      shell.run("echo hi " + std::to_string(step));
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}
