// Value sets shared by the message catalogue, the frame builder of the agent
// and everything else that puts a number of these families on the wire. They
// live in this one header so that no unit ever defines them a second time.
#ifndef WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_MESSAGE_TYPE_H
#define WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_MESSAGE_TYPE_H

// Product module of a frame's module header; the same numbers are a task's
// "module_type".
enum OZM_MODULE_TYPE {
    OZM_MT_UNKOWN = 0,
    OZM_MT_PLAT = 1,
    OZM_MT_VM = 2,
    OZM_MT_OS = 3,
    OZM_MT_DB = 4,
    OZM_MT_FILE = 5,
    OZM_MT_RTB = 6,
    OZM_MT_HA = 7,
    OZM_MT_CDP = 8,
    OZM_MT_SFB = 9,
    OZM_MT_VOL = 10,
    OZM_MT_BFS = 11,
};

// Kind of payload behind a frame's message header.
enum OzmMessageType {
    OZM_MT_UNKNOWN = 0,
    OZM_MT_HANDSHAKE = 1,
    OZM_MT_CONTROL = 2,
    OZM_MT_ACK = 3,
    OZM_MT_DATA = 4,
    OZM_MT_HEARTBEAT = 5,
    OZM_MT_LOG = 6,
    OZM_MT_PROGRESS = 7,
};

// "task_type" of the task orders and start messages.
enum OZM_TASK_TYPE {
    OZM_TT_UNKOWN = 0,
    OZM_TT_BACKUP = 1,
    OZM_TT_RECOVERY = 2,
};

// "task_mode"; 5 is not used.
enum OZM_TASK_MODEL {
    OZM_TM_UNKOWN = 0,
    OZM_TM_FULL = 1,
    OZM_TM_INC = 2,
    OZM_TM_DIFF = 3,
    OZM_TM_REALTIME = 4,
    OZM_TM_MERGE = 6,
};

// "object_type": single volumes, or the whole system (partition tables and
// booting are rebuilt too).
enum OZM_OBJECT_TYPE {
    OZM_OBJECT_VOLUME = 0,
    OZM_OBJECT_OS = 1,
};

// "recover_type" of a recovery order.
enum OZM_RECOVERY_TASK_TYPE {
    OZM_RTT_UNKNOWN = 0,
    OZM_RTT_NORMAL = 1,
    OZM_RTT_ISCSI_MOUNT = 2,
    OZM_RTT_NFS_MOUNT = 3,
    OZM_RTT_VM_MOUNT = 4,
    OZM_RTT_FILE = 5,
};

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_MESSAGE_TYPE_H
