// What a thread that runs a channel's user may do, as the thread itself declares it.
#include "common/pkg/socketforward/libproxy/conn.h"

namespace norvak::socketforward::libproxy {
namespace {
thread_local bool t_noWait = false;
thread_local bool t_queueEnds = false;
}  // namespace

NoWaitScope::NoWaitScope() : was_(t_noWait) { t_noWait = true; }
NoWaitScope::~NoWaitScope() { t_noWait = was_; }
bool NoWaitScope::Active() { return t_noWait; }

QueueEndsScope::QueueEndsScope() : was_(t_queueEnds) { t_queueEnds = true; }
QueueEndsScope::~QueueEndsScope() { t_queueEnds = was_; }
bool QueueEndsScope::Active() { return t_queueEnds; }

}  // namespace norvak::socketforward::libproxy
