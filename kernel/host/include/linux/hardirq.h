/*
 * Both context tests make the same host check, so they cannot tell soft from hard interrupts.
 */
#ifndef _KHOST_LINUX_HARDIRQ_H
#define _KHOST_LINUX_HARDIRQ_H
#include <khost/boundary.h>
#define in_interrupt() khost_in_irq()
#define in_irq() khost_in_irq()
#endif
