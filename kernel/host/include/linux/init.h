#ifndef _KHOST_LINUX_INIT_H
#define _KHOST_LINUX_INIT_H
#define __init
#define __exit
#define __initdata
#endif
