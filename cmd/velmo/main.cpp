#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") {
    std::printf("velmo %s\n", VELMO_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: velmo <command> [options]\n");
  return 1;
}
