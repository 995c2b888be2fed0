// The terminate handler of the libraries and tools that take the C++
// runtime in statically (see vqf_static_cxx_runtime in CMakeLists.txt).
//
// The runtime's default handler, __gnu_cxx::__verbose_terminate_handler,
// names the escaping exception's type through the C++ demangler: with it
// come some 40 KiB of code and tables that the page faults of every run
// bring in with their neighbours, though no run of these programs ends by
// an exception (the libraries catch none and throw none; the tools end on
// an allocation failure only). Defining the handler variable here keeps
// the runtime's definition, and with it the demangler, out of the link;
// std::terminate then aborts at once, as the verbose handler does after
// its message.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
// Declared by the runtime's own unwind-cxx.h, which is not installed.
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = std::abort;
}  // namespace __cxxabiv1
