/*
 * The registers of the context a hard fault interrupted, as the fault
 * handler reconstructed them. Kept so that the breakpoint at the end of the
 * fault's panic can stop a debugger inside that context (see panic.cpp).
 * Private to the fault and panic code of this directory.
 */
#ifndef FAULT_CONTEXT_H
#define FAULT_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Word indices; the stop code in panic.cpp loads by these offsets. */
#define FAULT_CONTEXT_SP        13 /* stack pointer before the exception */
#define FAULT_CONTEXT_LR        14
#define FAULT_CONTEXT_RESUME_SP 15 /* where panic_arch's own stack was */
#define FAULT_CONTEXT_WORDS     16

/** r0..r12 at indices 0..12, then the words above. `regs[FAULT_CONTEXT_SP]`
 * is 0 until a fault report has filled the record in. */
typedef struct {
    uint32_t regs[FAULT_CONTEXT_WORDS];
} fault_context_t;

extern fault_context_t cortexm_fault_context;

#ifdef __cplusplus
}
#endif

#endif /* FAULT_CONTEXT_H */
