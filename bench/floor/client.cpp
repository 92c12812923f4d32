// The least a client of a model can do, to measure the program against: it sends a request body, read from
// a file, to a model with libcurl and reads the streamed reply. Like the program, it loads libcurl when it
// makes its first request.
//
//   floor_client URL BODY_FILE [STEPS]
//
// With STEPS, it sends the body STEPS times and runs `echo hi` through one bash after each reply. It prints
// its peak resident memory in KiB.
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_slist_append) slist_append;
};

template <class Function>
Function* find(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (!address) {
    std::fprintf(stderr, "floor_client: no %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<Function*>(address);
}

size_t keep(char* data, size_t size, size_t count, void* reply) {
  static_cast<std::string*>(reply)->append(data, size * count);
  return size * count;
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

  void* library = dlopen("libcurl.so.4", RTLD_LAZY);
  if (!library) return 1;
  const Curl curl{find<CURLcode(long)>(library, "curl_global_init"), find<CURL*()>(library, "curl_easy_init"),
                  find<CURLcode(CURL*, CURLoption, ...)>(library, "curl_easy_setopt"),
                  find<CURLcode(CURL*)>(library, "curl_easy_perform"),
                  find<curl_slist*(curl_slist*, const char*)>(library, "curl_slist_append")};
  curl.global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl.easy_init();
  curl_slist* headers = curl.slist_append(nullptr, "Content-Type: application/json");
  headers = curl.slist_append(headers, "Accept: text/event-stream");
  const std::string url = std::string(argv[1]) + "/chat/completions";
  std::string reply;
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &reply);

  if (steps == 0) {
    if (curl.easy_perform(easy) != CURLE_OK) return 1;
  } else {
    Shell shell;
    for (int step = 0; step < steps; ++step) {
      reply.clear();
      if (curl.easy_perform(easy) != CURLE_OK) return 1;
      shell.run("echo hi " + std::to_string(step));
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}
