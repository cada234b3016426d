// Static initialisation of the cursor library's mutexes.
#include "cursorlib/scrmutex.h"

namespace tnv {

pthread_mutex_t scrs_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t scrs_spl = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t scrs_spl2 = PTHREAD_MUTEX_INITIALIZER;

}  // namespace tnv
