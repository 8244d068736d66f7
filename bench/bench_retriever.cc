// The benchmark's retriever: tells that it was started by one byte written to
// the FIFO named in BRANTWICK_BENCH_SIGNAL, and ends at once. With
// BRANTWICK_BENCH_TEMPFAIL naming a directory, a device's first retrieval ends
// with 75 (try again later) and leaves its mark there; its next ends with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* fifo = std::getenv("BRANTWICK_BENCH_SIGNAL");
  if (fifo == nullptr) return 1;
  const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  const char byte = 'x';
  const bool sent = write(fd, &byte, 1) == 1;
  close(fd);
  if (!sent) return 1;
  // BRANTWICK_BENCH_KNOWN names a device and a file: its retrieval makes the
  // file; a device named forged... takes a second, as a device that does not
  // answer at once.
  const char* known = std::getenv("BRANTWICK_BENCH_KNOWN");
  if (known != nullptr && argc > 1) {
    const std::string wanted = known;
    const std::size_t colon = wanted.find(':');
    if (wanted.compare(0, colon, argv[1]) == 0) {
      const int made =
          open(wanted.substr(colon + 1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) close(made);
    } else if (std::string(argv[1]).rfind("forged", 0) == 0) {
      sleep(1);
    }
  }
  const char* marks = std::getenv("BRANTWICK_BENCH_TEMPFAIL");
  if (marks != nullptr && argc > 1) {
    const std::string mark = std::string(marks) + "/" + argv[1];
    const int made = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made >= 0) {
      close(made);
      return 75;
    }
  }
  return 0;
}
