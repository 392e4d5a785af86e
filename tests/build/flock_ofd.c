/* Preloaded: flock() as NFS and CIFS clients have it, a lock of the whole
 * file by byte range, owned by the open file (an open-file-description
 * lock). It conflicts with a record lock of the same file that the
 * process holds, as local flock does not. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int op)
{
    struct flock fl = { .l_whence = SEEK_SET, .l_start = 0, .l_len = 0 };

    switch (op & ~LOCK_NB) {
    case LOCK_SH: fl.l_type = F_RDLCK; break;
    case LOCK_EX: fl.l_type = F_WRLCK; break;
    case LOCK_UN: fl.l_type = F_UNLCK; break;
    default: errno = EINVAL; return -1;
    }
    if (fcntl(fd, (op & LOCK_NB) ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0)
        return 0;
    if (errno == EACCES || errno == EAGAIN)
        errno = EWOULDBLOCK;
    return -1;
}
