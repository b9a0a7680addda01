// What the platform tests and their child program (platform_child.cpp)
// exchange: the start message and the work messages.
#pragma once

#include "platform/platform.h"

namespace platform_child {

// The start message a test puts on the child's own port; the child fills
// in the answers and replies it.
struct StartMessage {
    struct Message msg;
    struct MsgPort* port; // where the child sends its own messages
    struct Task* task;    // a task the child signals
    uint32* shared;       // arena memory both sides see
    uint32 value;
    uint32 answer;
    uint32 count;
    int32 pid;
    void* address; // an address the child reports
};

// A work message of the echo loop and of the load test.
struct WorkMessage {
    struct Message msg;
    uint32 sender;   // the child's number
    uint32 sequence; // per sender, from 0
    uint32 stop;
    uint32 error;
};

} // namespace platform_child
