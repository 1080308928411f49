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

// "control_type" of the management requests to the control server.
enum OZM_WEB_CONTROL_TYPE {
    OZM_WCT_UNKOWN = 0,
    OZM_WCT_TASK = 1,
    OZM_WCT_CLIENT = 2,
    OZM_WCT_STORAGE = 3,
    OZM_WCT_STRATEDY = 4,
    OZM_WCT_SYSTEM = 5,
    OZM_WCT_CA_CHECK = 6,
    OZM_WCT_CLUSTER = 7,
    OZM_WCT_BACKUPPOINT = 8,
    OZM_WCT_VCENTER = 9,
    OZM_WCT_CDM = 10,
    OZM_WCT_SECURITY = 11,
};

// "control_code" of the task requests (control type OZM_WCT_TASK).
enum OZM_WEB_TASK_CONTROL {
    OZM_WTC_UNKNOWN = 0,
    OZM_WTC_UPDATE = 1,
    OZM_WTC_CREATE = 2,
    OZM_WTC_DELETE = 3,
    OZM_WTC_START = 4,
    OZM_WTC_STOP = 5,
    OZM_WTC_PAUSE = 6,
    OZM_WTC_CONTINUE = 7,
    OZM_WTC_SWITCH = 8,
    OZM_WTC_CLIENT_ABNORMAL = 9,
    OZM_WTC_CLIENT_DOWN = 10,
    OZM_WTC_CLIENT_UP = 11,
    OZM_WTC_QUERY_STATUS = 12,
    OZM_WTC_QUERY_DETAIL = 13,
    OZM_WTC_RECOVERY = 14,
    OZM_WTC_SYNC = 15,
    OZM_WTC_MOVE_TASK = 16,
    OZM_WTC_RECOVERY_FINISH = 17,
    OZM_WTC_SYNC_FINISH = 18,
    OZM_WTC_UMOUNT_POINT = 19,
    OZM_WTC_REFRESH = 20,
    OZM_WTC_SCAN_PATH = 21,
};

// "control_code" of what a task sends to the data server (start, finish,
// start of a volume's transfer) and of the recovery's finish to the control
// server.
enum CB_TASK_CONTROL_CODE {
    CB_TASK_START = 1,
    CB_TASK_FINISH = 2,
    CB_TASK_START_TRANS = 4,
    CB_TASK_RECOVER_FINISH = 7,
};

#endif  // WARDLEN_PROTOCOL_JSON_MESSAGE_OZM_MESSAGE_TYPE_H
