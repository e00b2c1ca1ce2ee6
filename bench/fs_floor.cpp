// The file-system floor of the writing phase: writes the given summary files, names and bytes
// loaded before the clock starts, into an empty directory, each with one create, one write and one
// close. Prints what measure prints, "<seconds> <kib> <status>", the seconds being those of the
// writing alone.
//
// --durable: the cheapest way to have every file on stable storage before its name holds it, and
// the names before the end: each file written under a name of its own beside, one syncfs for all,
// one rename each, one fsync of the directory.
//
//   fs_floor [--durable] <directory holding the summary files> <output directory, made empty first>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  const bool durable = argc == 4 && std::string(argv[1]) == "--durable";
  if (durable) ++argv, --argc;
  if (argc != 3) {
    std::fprintf(stderr, "usage: fs_floor [--durable] <summary directory> <output directory>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("Zusammenfassung_")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files.emplace_back(std::move(name), bytes.str());
  }
  fs::remove_all(argv[2]);
  fs::create_directory(argv[2]);
  int directory = ::open(argv[2], O_RDONLY | O_DIRECTORY);
  if (directory < 0) return 1;
  ::sync();  // the removal's writes do not count

  int status = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& [name, bytes] : files) {
    const std::string written = durable ? name + ".tmp" : name;
    int fd = ::openat(directory, written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      status = 1;
    }
    if (fd >= 0) ::close(fd);
  }
  if (durable) {
    if (::syncfs(directory) != 0) status = 1;
    for (const auto& [name, bytes] : files) {
      if (::renameat(directory, (name + ".tmp").c_str(), directory, name.c_str()) != 0) status = 1;
    }
    if (::fsync(directory) != 0) status = 1;
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %ld %d\n", wall.count(), usage.ru_maxrss, status);
  return 0;
}
