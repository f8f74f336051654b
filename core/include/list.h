/*
 * Singly linked list node. A list is represented by a head node whose `next`
 * points to the first element (null when empty).
 */
#ifndef LIST_H
#define LIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_node {
    struct list_node *next; /**< next node, null at the end of the list */
} list_node_t;

#ifdef __cplusplus
}
#endif

#endif /* LIST_H */
