/*
 * Registers each module parameter from a constructor, passing its name, a type code, the
 * variable's address and its size to khost_register_param. The perm argument is dropped.
 */
#ifndef _KHOST_LINUX_MODULEPARAM_H
#define _KHOST_LINUX_MODULEPARAM_H
#include <khost/boundary.h>
#define __khost_param_reg(name, type, var, len)                                  \
	__attribute__((constructor)) static void __khost_param_##name(void)      \
	{                                                                        \
		khost_register_param(#name, type, var, len);                     \
	}
/* perm is the sysfs mode; 0 means no sysfs entry at all. */
#define module_param_string(name, string, len, perm) __khost_param_reg(name, 0, string, len)
/* The type word is pasted onto __khost_ptype_, so int becomes code 1 and uint code 2; code 0 is
   used for strings. */
#define module_param_named(name, value, type, perm) __khost_param_reg(name, __khost_ptype_##type, &value, sizeof(value))
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define __khost_ptype_int 1
#define __khost_ptype_uint 2
#define MODULE_PARM_DESC(name, text)
#endif
