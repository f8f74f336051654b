/*
 * Circular singly linked list built from list_node_t.
 *
 * The head node points to the last element; the last element's `next` points
 * to the first one. An empty list has a null head. Appending at the tail and
 * removing the first element are both constant-time.
 */
#ifndef CLIST_H
#define CLIST_H

#include <stddef.h>

#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef list_node_t clist_node_t;

/** Append `node` at the tail of the list headed by `list`. */
static inline __attribute__((always_inline)) void clist_rpush(clist_node_t *list, clist_node_t *node)
{
    clist_node_t *last = list->next;
    clist_node_t *first = node;
    if (last) {
        first = last->next;
        last->next = node;
    }
    node->next = first;
    list->next = node;
}

/**
 * Remove and return the first element of the list, or null when it is empty.
 * The removed node's `next` is left as it was.
 */
static inline __attribute__((always_inline)) clist_node_t *clist_lpop(clist_node_t *list)
{
    clist_node_t *last = list->next;
    if (last == NULL) {
        return NULL;
    }
    clist_node_t *first = last->next;
    if (first == last) {
        list->next = NULL;
    }
    else {
        last->next = first->next;
    }
    return first;
}

#ifdef __cplusplus
}
#endif

#endif /* CLIST_H */
