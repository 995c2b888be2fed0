#include "modes/codebook_location.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Set by the build: the encoder's default database, and the data directory
// relative to the libraries' directory.
#ifndef VQF_ENCODER_CODEBOOK_NAME
#define VQF_ENCODER_CODEBOOK_NAME "TwinVQ2.cdb"
#endif
#ifndef VQF_LIBRARY_TO_DATA
#define VQF_LIBRARY_TO_DATA "../share/vqf"
#endif

namespace vqf {

const char kEncoderCodebookName[] = VQF_ENCODER_CODEBOOK_NAME;

namespace {

// Writes the parts one after another into out (size bytes with the NUL);
// false when they do not fit (out is then cut, still terminated).
bool Joined(char *out, std::size_t size, std::string_view first, std::string_view second,
            std::string_view third = "") {
  if (size == 0) return false;
  const int length = std::snprintf(out, size, "%.*s%.*s%.*s", static_cast<int>(first.size()), first.data(),
                                   static_cast<int>(second.size()), second.data(), static_cast<int>(third.size()),
                                   third.data());
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

// The directory of the module holding code_address, with its '/'.
bool ModuleDirectory(const void *code_address, char (&directory)[PATH_MAX]) {
  Dl_info info;
  link_map *map = nullptr;
  char module[PATH_MAX];
  if (dladdr1(code_address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    if (!Joined(module, sizeof module, map->l_name, "")) return false;
  } else {
    // Linked into the executable itself: its own path.
    ssize_t length = ::readlink("/proc/self/exe", module, sizeof module - 1);
    if (length <= 0) return false;
    module[length] = '\0';
  }
  const char *slash = std::strrchr(module, '/');
  const std::string_view part(module, slash != nullptr ? static_cast<std::size_t>(slash - module + 1) : 0);
  return Joined(directory, sizeof directory, part, "");
}

bool IsRegularFile(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool HasDatabaseName(const char *name) {
  const std::size_t length = std::strlen(name), extension = sizeof kCodebookExtension - 1;
  return length > extension && std::strcmp(name + length - extension, kCodebookExtension) == 0;
}

void AddDatabasesOf(const char *directory, std::vector<std::string> &paths) {
  DIR *dir = ::opendir(directory[0] != '\0' ? directory : ".");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *entry = ::readdir(dir))
    if (HasDatabaseName(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    const bool a_first = a == kCodebookFileName, b_first = b == kCodebookFileName;
    return a_first != b_first ? a_first : a < b;
  });
  for (const std::string &name : names) {
    std::string path = std::string(directory) + name;
    if (IsRegularFile(path)) paths.push_back(std::move(path));
  }
}

}  // namespace

bool CodebookPathBeside(const void *code_address, char *path, int size) {
  char directory[PATH_MAX];
  return size > 0 && ModuleDirectory(code_address, directory) &&
         Joined(path, static_cast<std::size_t>(size), directory, kCodebookFileName);
}

bool CodebookPlacesOf(const void *code_address, CodebookPlaces &places) {
  if (!ModuleDirectory(code_address, places.beside)) return false;
  // The directory as messages should name it: a library found through
  // $ORIGIN/../lib is named without the detour.
  char resolved[PATH_MAX], named[PATH_MAX];
  if (places.beside[0] != '\0' && ::realpath(places.beside, resolved) != nullptr && std::strlen(resolved) > 1 &&
      Joined(named, sizeof named, resolved, "/"))
    std::memcpy(places.beside, named, sizeof named);
  // Each leading "../" of the relative path takes the last directory off
  // the module's, so that messages name the data directory plainly.
  std::string_view base(places.beside), relative(VQF_LIBRARY_TO_DATA);
  while (relative.substr(0, 3) == "../" && base.size() > 1) {
    const std::size_t slash = base.substr(0, base.size() - 1).find_last_of('/');
    if (slash == std::string_view::npos) break;
    base = base.substr(0, slash + 1);
    relative.remove_prefix(3);
  }
  return Joined(places.data, sizeof places.data, base, relative, "/");
}

std::vector<std::string> DatabasesIn(const CodebookPlaces &places) {
  std::vector<std::string> paths;
  AddDatabasesOf(places.beside, paths);
  AddDatabasesOf(places.data, paths);
  return paths;
}

bool EncoderCodebookPath(const void *code_address, char *path, int size) {
  CodebookPlaces places;
  if (size <= 0 || !CodebookPlacesOf(code_address, places)) return false;
  const std::size_t room = static_cast<std::size_t>(size);
  if (Joined(path, room, places.data, kEncoderCodebookName) && IsRegularFile(path) &&
      !IsRegularFile(std::string(places.beside) + kEncoderCodebookName))
    return true;
  return Joined(path, room, places.beside, kEncoderCodebookName);
}

}  // namespace vqf
