/*
 * Hands one text at a time from one process to another through memory they share.
 * shared_request_init has to run before the processes fork, because the children inherit both the
 * mapping and the pointer to it. Placing fills the buffer only while its first byte is 0, and a
 * matching take sets that byte back to 0, so this one byte tells whether a request waits. The
 * calls read and change the text while an area_lock is held.
 */
#include "foundation/shared_request.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>

#include "foundation/log.h"
#include "foundation/sys.h"
#include "foundation/text.h"

namespace {

struct shared_request_area {
    pthread_mutex_t lock;
    char text[SHARED_REQUEST_SIZE];
};

shared_request_area *area = nullptr;

// Holds the area's lock for one scope. A process that died holding it (killed
// mid-copy) leaves at worst a cut text, which the 0 at the end bounds.
class area_lock {
public:
    area_lock()
    {
        // With EOWNERDEAD the lock is already held here; unless it is marked consistent before the
        // unlock, every later attempt to lock it fails.
        if (pthread_mutex_lock(&area->lock) == EOWNERDEAD) {
            area->text[SHARED_REQUEST_SIZE - 1] = 0;
            pthread_mutex_consistent(&area->lock);
        }
    }
    ~area_lock() { pthread_mutex_unlock(&area->lock); }
    area_lock(const area_lock &) = delete;
    area_lock &operator=(const area_lock &) = delete;
};

}   // namespace

char *shared_buffer = nullptr;

int shared_request_init()
{
    if (!area) {
        void *memory = sys_map_shared(sizeof(shared_request_area));
        if (!memory) {
            write_log(2, 0, "Cannot map the shared buffer: %s", sys_error());
            return 0;
        }
        area = static_cast<shared_request_area *>(memory);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // Robust lets the next locker get EOWNERDEAD where it would otherwise wait forever for a
        // dead owner.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        int r = pthread_mutex_init(&area->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        if (r != 0) {
            write_log(2, 0, "Cannot make the shared buffer's lock: %s", strerror(r));
            area = nullptr;
            return 0;
        }
        shared_buffer = area->text;
    }
    area_lock held;
    area->text[0] = 0;
    return 1;
}

int shared_request_place(const char *text)
{
    if (!area)
        return 0;
    area_lock held;
    if (area->text[0])
        return 0;
    copy_text(area->text, sizeof area->text, text);
    return 1;
}

int shared_request_pending()
{
    if (!area)
        return 0;
    area_lock held;
    return area->text[0] != 0;
}

int shared_request_take(const char *name, char *out, size_t size)
{
    if (!area || !name[0])
        return 0;
    area_lock held;
    // When all n characters match, the text is at least n long, so text[n] is at most its final 0
    // and lies inside the buffer.
    size_t n = strlen(name);
    // "LTE1" must not take a request for "LTE10", nor a bare name.
    if (strncmp(area->text, name, n) != 0 || area->text[n] != ' ')
        return 0;
    copy_text(out, size, area->text);
    area->text[0] = 0;
    return 1;
}
