#include "stopkit.h"

#include <csetjmp>
#include <cstring>

namespace stopkit {

int catch_stop(struct file *file, void (*fn)(struct file *, void *), void *ctx) {
  if (setjmp(file->jmpbuf) == 0) {
    fn(file, ctx);
    return 0;
  }
  return file->stop_code;
}

std::string word(int errnum) {
  std::string s = std::strerror(errnum);
  for (char &c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace stopkit
