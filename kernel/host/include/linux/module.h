/*
 * Turns a module's source into part of an ordinary program: module_init and module_exit become
 * constructors that hand the entry points to khost_register_module, while the metadata and export
 * macros expand to nothing. The constructors have fixed names, so each of the two macros can be
 * used once per source file.
 */
#ifndef _KHOST_LINUX_MODULE_H
#define _KHOST_LINUX_MODULE_H
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/moduleparam.h>
#include <khost/boundary.h>

struct module {
	const char *name;
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The host runs one module per program: its entry points are registered
 * before main. */
#define module_init(fn)                                                      \
	__attribute__((constructor)) static void __khost_reg_init(void)      \
	{                                                                    \
		khost_register_module(fn, 0);                                \
	}
/* Passes 0 for the init function, so init and exit arrive in two separate registration calls. */
#define module_exit(fn)                                                      \
	__attribute__((constructor)) static void __khost_reg_exit(void)      \
	{                                                                    \
		khost_register_module(0, fn);                                \
	}
#define MODULE_LICENSE(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_AUTHOR(x)
#define MODULE_VERSION(x)
#define MODULE_SOFTDEP(x)
#define EXPORT_SYMBOL(x)
#define EXPORT_SYMBOL_GPL(x)
#endif
