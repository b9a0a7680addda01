// exec's message ports and messages: making and freeing them, putting,
// getting, replying and waiting, and the lists they are queued on.
#include <cstring>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

bool is_own_port(const struct MsgPort* port) {
    ArenaHeader* a = arena();
    const auto* p = reinterpret_cast<const uint8*>(port);
    const auto* first = reinterpret_cast<const uint8*>(&a->slots[0]);
    if (p < first || p >= reinterpret_cast<const uint8*>(&a->slots[MAX_TASKS])) {
        return false;
    }
    const auto index = static_cast<size_t>(p - first) / sizeof(TaskSlot);
    return port == &a->slots[index].proc.pr_MsgPort;
}

void check_port(const struct MsgPort* port, const char* caller) {
    if (port == nullptr || (!is_own_port(port) && !heap_block_is(port, BLOCK_PORT))) {
        fatal(caller);
    }
}

void check_message(const struct Message* message, const char* caller) {
    if (message == nullptr || !heap_block_is(message, BLOCK_MESSAGE)) {
        fatal(caller);
    }
}

void put_message(struct MsgPort* port, struct Message* message, uint8 type) {
    struct Task* task = nullptr;
    uint32 mask = 0;
    {
        ArenaLock lock;
        if (message->mn_Node.ln_Succ != nullptr) {
            fatal("PutMsg/ReplyMsg: the message is still queued on a port");
        }
        message->mn_Node.ln_Type = type;
        if (is_own_port(port) &&
            slot_of(&reinterpret_cast<struct Process*>(reinterpret_cast<uint8*>(port) -
                                                       offsetof(struct Process, pr_MsgPort))
                         ->pr_Task)
                    ->kind == SLOT_FREE) {
            return; // the process has ended: the message goes nowhere
        }
        list_add_tail(&port->mp_MsgList, &message->mn_Node);
        if (port->mp_Flags == PA_SIGNAL) {
            task = static_cast<struct Task*>(__atomic_load_n(&port->mp_SigTask, __ATOMIC_ACQUIRE));
            mask = 1u << (port->mp_SigBit & 31);
        }
    }
    if (task != nullptr) {
        signal_task(task, mask);
    }
}

// A port's first link, read without the arena lock. The links are changed
// under the lock, but the forward ones are stored atomically, and the one
// that shows a message with a release store, so a message seen here is
// whole; one being put now is seen after its signal.
struct Node* first_link(struct MsgPort* port) {
    return __atomic_load_n(&port->mp_MsgList.lh_Sentinel.ln_Succ, __ATOMIC_ACQUIRE);
}

// A port that signals its maker, with a signal bit of its own unless the
// tags say otherwise.
struct MsgPort* alloc_port(struct ExecIFace* self, const struct TagItem* tags) {
    int32 bit = -1;
    if (tag_value(tags, ASOPORT_AllocSig, TRUE) != 0) {
        bit = exec_AllocSignal(self, -1); // NOLINT(bugprone-signed-char-misuse): a number
        if (bit < 0) {
            return nullptr;
        }
    }
    struct Task* task = current_task();
    ArenaLock lock;
    auto* record = static_cast<PortRecord*>(heap_alloc(sizeof(PortRecord), BLOCK_PORT));
    if (record == nullptr) {
        if (bit >= 0) {
            __atomic_fetch_and(&task->tc_SigAlloc, ~(1u << bit), __ATOMIC_SEQ_CST);
        }
        return nullptr;
    }
    std::memset(record, 0, sizeof *record);
    record->port.mp_Node.ln_Type = NT_MSGPORT;
    record->port.mp_Flags = PA_SIGNAL;
    record->port.mp_SigBit = static_cast<uint8>(bit < 0 ? 0 : bit);
    record->port.mp_SigTask = task;
    list_init(&record->port.mp_MsgList);
    record->signal_owner = task;
    record->owner_generation = slot_of(task)->generation;
    record->signal_bit = bit;
    arena()->counters.ports++;
    return &record->port;
}

// A message of the size the tags give, its name (if any) copied after it.
struct Message* alloc_message(const struct TagItem* tags) {
    const uintptr_t size = tag_value(tags, ASOMSG_Size, sizeof(struct Message));
    if (size < sizeof(struct Message) || size > 0xFFFF) {
        return nullptr;
    }
    const auto* name = reinterpret_cast<const char*>(tag_value(tags, ASOMSG_Name, 0));
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    if (name_length > 0xFFFF) {
        return nullptr;
    }
    ArenaLock lock;
    auto* bytes =
        static_cast<uint8*>(heap_alloc(static_cast<uint32>(size + name_length + 1), BLOCK_MESSAGE));
    if (bytes == nullptr) {
        return nullptr;
    }
    std::memset(bytes, 0, size + name_length + 1);
    auto* message = reinterpret_cast<struct Message*>(bytes);
    message->mn_Node.ln_Type = NT_FREEMSG;
    message->mn_Length = static_cast<uint16>(size);
    if (name != nullptr) {
        std::memcpy(bytes + size, name, name_length);
        message->mn_Node.ln_Name = reinterpret_cast<const char*>(bytes + size);
    }
    arena()->counters.messages++;
    return message;
}

} // namespace

APTR exec_AllocSysObject(struct ExecIFace* self, uint32 type, const struct TagItem* tags) {
    if (type != ASOT_PORT && type != ASOT_MESSAGE) {
        return nullptr;
    }
    if (should_fail(OP_ALLOC)) {
        return nullptr;
    }
    if (type == ASOT_PORT) {
        return alloc_port(self, tags);
    }
    return alloc_message(tags);
}

void exec_FreeSysObject(struct ExecIFace*, uint32 type, APTR object) {
    if (object == nullptr) {
        return;
    }
    ArenaLock lock;
    ArenaHeader* a = arena();
    if (type == ASOT_PORT) {
        if (!heap_block_is(object, BLOCK_PORT)) {
            fatal("FreeSysObject: not a port made by AllocSysObjectTags, or freed twice");
        }
        auto* record = static_cast<PortRecord*>(object);
        unlink_messages(&record->port);
        TaskSlot* owner = slot_of(record->signal_owner);
        if (record->signal_bit >= 0 && owner != nullptr &&
            owner->generation == record->owner_generation) {
            __atomic_fetch_and(&owner->proc.pr_Task.tc_SigAlloc, ~(1u << record->signal_bit),
                               __ATOMIC_SEQ_CST);
        }
        heap_free(object, BLOCK_PORT, "FreeSysObject");
        a->counters.ports--;
    } else if (type == ASOT_MESSAGE) {
        if (!heap_block_is(object, BLOCK_MESSAGE)) {
            fatal("FreeSysObject: not a message made by AllocSysObjectTags, or freed twice");
        }
        if (static_cast<struct Message*>(object)->mn_Node.ln_Succ != nullptr) {
            fatal("FreeSysObject: the message is still queued on a port");
        }
        heap_free(object, BLOCK_MESSAGE, "FreeSysObject");
        a->counters.messages--;
    } else {
        fatal("FreeSysObject: unknown object type");
    }
}

void exec_PutMsg(struct ExecIFace*, struct MsgPort* port, struct Message* message) {
    check_port(port, "PutMsg: not a message port");
    check_message(message, "PutMsg: not a message made by AllocSysObjectTags");
    put_message(port, message, NT_MESSAGE);
}

struct Message* exec_GetMsg(struct ExecIFace*, struct MsgPort* port) {
    check_port(port, "GetMsg: not a message port");
    if (first_link(port) == &port->mp_MsgList.lh_Sentinel) {
        return nullptr; // an empty port needs no lock: a host polls its port at every block
    }
    ArenaLock lock;
    return reinterpret_cast<struct Message*>(list_rem_head(&port->mp_MsgList));
}

void exec_ReplyMsg(struct ExecIFace*, struct Message* message) {
    check_message(message, "ReplyMsg: not a message made by AllocSysObjectTags");
    struct MsgPort* port = message->mn_ReplyPort;
    if (port == nullptr) {
        message->mn_Node.ln_Type = NT_FREEMSG;
        return;
    }
    check_port(port, "ReplyMsg: the reply port is not a message port");
    put_message(port, message, NT_REPLYMSG);
}

// Without the arena lock (see first_link): only the port's owner takes
// messages from it, so the first message stays there for the caller.
struct Message* exec_WaitPort(struct ExecIFace* self, struct MsgPort* port) {
    check_port(port, "WaitPort: not a message port");
    for (;;) {
        struct Node* first = first_link(port);
        if (first != &port->mp_MsgList.lh_Sentinel) {
            return reinterpret_cast<struct Message*>(first);
        }
        exec_Wait(self, 1u << (port->mp_SigBit & 31));
    }
}

void unlink_messages(struct MsgPort* port) {
    while (struct Node* node = list_rem_head(&port->mp_MsgList)) {
        node->ln_Type = NT_FREEMSG;
    }
}

// Links are changed under a lock, but the forward links are stored
// atomically: GetMsg and WaitPort read a port's first link without the lock.
void list_init(struct List* list) {
    __atomic_store_n(&list->lh_Sentinel.ln_Succ, &list->lh_Sentinel, __ATOMIC_RELAXED);
    list->lh_Sentinel.ln_Pred = &list->lh_Sentinel;
}

void list_add_tail(struct List* list, struct Node* node) {
    struct Node* last = list->lh_Sentinel.ln_Pred;
    node->ln_Succ = &list->lh_Sentinel;
    node->ln_Pred = last;
    __atomic_store_n(&last->ln_Succ, node, __ATOMIC_RELEASE); // the node is whole before it shows
    list->lh_Sentinel.ln_Pred = node;
}

struct Node* list_rem_head(struct List* list) {
    struct Node* node = list->lh_Sentinel.ln_Succ;
    if (node == &list->lh_Sentinel) {
        return nullptr;
    }
    node_remove(node);
    return node;
}

bool list_empty(const struct List* list) {
    return list->lh_Sentinel.ln_Succ == &list->lh_Sentinel;
}

void node_remove(struct Node* node) {
    if (node->ln_Succ == nullptr || node->ln_Pred == nullptr) {
        return; // not in a list
    }
    __atomic_store_n(&node->ln_Pred->ln_Succ, node->ln_Succ, __ATOMIC_RELAXED);
    node->ln_Succ->ln_Pred = node->ln_Pred;
    node->ln_Succ = nullptr;
    node->ln_Pred = nullptr;
}

} // namespace kvt::platform_impl
