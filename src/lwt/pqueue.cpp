// Pqueue is a template; this unit checks that its header stands alone.
#include "lwt/pqueue.hpp"
