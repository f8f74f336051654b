/*
 * Index record of a ring of power-of-two size (used by message queues).
 */
#ifndef CIB_H
#define CIB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned int read_count;  /**< number of elements taken */
    unsigned int write_count; /**< number of elements stored */
    unsigned int mask;        /**< size of the ring minus one */
} cib_t;

/** A ring of `size` elements (a power of two; 0 gives an empty ring). */
#define CIB_INIT(size) { 0, 0, (size) - 1 }

#ifdef __cplusplus
}
#endif

#endif /* CIB_H */
