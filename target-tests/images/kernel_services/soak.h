/* The seeded soak of the kernel_services image (soak.cpp). */
#ifndef KS_SOAK_H
#define KS_SOAK_H

void soak_run(void);

#endif
