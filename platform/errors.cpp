/*
 * Keeps each thread's last error and maps errno values onto the system error numbers of
 * platform/errors.h, so a failing POSIX call can leave its cause where GetLastError on the same
 * thread finds it.
 */
#include "platform/errors.h"

#include <cerrno>

namespace zop::platform {
namespace {

// Each thread sees only its own value, which starts at ERROR_SUCCESS.
thread_local uint32_t t_nLastError = ERROR_SUCCESS;

}  // namespace

uint32_t GetLastError() { return t_nLastError; }

void SetLastError(uint32_t nError) { t_nLastError = nError; }

// Several errno values share a number; for example EDQUOT and ENOSPC both give ERROR_DISK_FULL,
// and any value not listed gives ERROR_GEN_FAILURE.
uint32_t SystemErrorFromErrno(int nErrno) {
  switch (nErrno) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

uint32_t SetLastErrorFromErrno() {
  const uint32_t n = SystemErrorFromErrno(errno);
  SetLastError(n);
  return n;
}

}  // namespace zop::platform
