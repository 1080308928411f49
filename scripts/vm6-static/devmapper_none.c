/* libparted's device-mapper calls for a machine without device-mapper
 * devices: creating a task fails, so libparted treats every disk as a plain
 * one (what it does where the device-mapper driver is absent). Only for the
 * statically linked programs of the RHEL 6 guest test: Debian ships no static
 * libdevmapper, and that guest has no device-mapper devices. Each call
 * answers 0 / NULL, libdevmapper's failure value. */
#define NONE(name) long name(void) { return 0; }
NONE(dm_task_create)
NONE(dm_task_destroy)
NONE(dm_task_run)
NONE(dm_task_get_info)
NONE(dm_task_get_name)
NONE(dm_task_get_uuid)
NONE(dm_task_get_deps)
NONE(dm_task_set_name)
NONE(dm_task_set_uuid)
NONE(dm_task_set_major_minor)
NONE(dm_task_set_cookie)
NONE(dm_task_add_target)
NONE(dm_task_no_open_count)
NONE(dm_task_retry_remove)
NONE(dm_task_update_nodes)
NONE(dm_get_next_target)
NONE(dm_set_dev_dir)
NONE(dm_udev_set_sync_support)
NONE(dm_udev_wait)
