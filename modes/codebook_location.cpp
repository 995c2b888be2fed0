#include "modes/codebook_location.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/bounded_text.h"

namespace vqf {

bool CodebookPathBeside(const void *code_address, char *path, int size) {
  Dl_info info;
  link_map *map = nullptr;
  char module[PATH_MAX];
  if (dladdr1(code_address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    if (!JoinBounded(module, sizeof module, {map->l_name})) return false;
  } else {
    // Linked into the executable itself: its own path.
    ssize_t length = ::readlink("/proc/self/exe", module, sizeof module - 1);
    if (length <= 0) return false;
    module[length] = '\0';
  }
  const char *slash = std::strrchr(module, '/');
  const std::string_view directory(module, slash != nullptr ? static_cast<std::size_t>(slash - module + 1) : 0);
  return size > 0 && JoinBounded(path, static_cast<std::size_t>(size), {directory, kCodebookFileName});
}

}  // namespace vqf
