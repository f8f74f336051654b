/*
 * Cross-file arrays: constant tables assembled at link time from entries
 * that modules contribute in their own sources.
 *
 * Every piece of table `name` lives in an input section
 * ".roxfa.<name>.<key>"; the linker script keeps these sections and sorts
 * them by name. The start marker uses the key "0_", entries "5_<prio>" and
 * the end marker "9_", so the entries lie between the markers in order of
 * their priority.
 */
#ifndef XFA_H
#define XFA_H

#include <stddef.h>
#include <stdint.h>

/* XFA_EXTERN_C gives a definition C linkage; XFA_DECLARE_C makes a
 * declaration of a table defined elsewhere (without `extern`, C would take
 * it for a second definition). */
#ifdef __cplusplus
#define XFA_EXTERN_C extern "C"
#define XFA_DECLARE_C extern "C"
#define XFA_STATIC_ASSERT static_assert
#else
#define XFA_EXTERN_C
#define XFA_DECLARE_C extern
#define XFA_STATIC_ASSERT _Static_assert
#endif

#define XFA_STRINGIFY_(x) #x
#define XFA_STRINGIFY(x) XFA_STRINGIFY_(x)

/** Section attributes of the piece of table `name` with sort key `key`. */
#define XFA_SECTION_(name, key) __attribute__((used, section(".roxfa." #name "." key)))

/**
 * Define the zero-length start and end markers of the constant table
 * `name` of elements of `type`. Use once, in the module that owns the table.
 */
#define XFA_INIT_CONST(type, name) \
    XFA_EXTERN_C XFA_SECTION_(name, "0_") const type name[0] = {}; \
    XFA_EXTERN_C XFA_SECTION_(name, "9_") const type name##_end[0] = {}

/** Declare the markers of table `name` elsewhere. */
#define XFA_USE_CONST(type, name) \
    XFA_DECLARE_C const type name[0]; \
    XFA_DECLARE_C const type name##_end[0]

/**
 * Attributes of an entry of table `name` at priority `prio`.
 *
 * The linker orders entries by the text of their priority, which agrees
 * with the numeric order only for numbers of equal length: priorities are
 * written with exactly four digits (checked by XFA_CHECK_PRIO).
 */
#define XFA_CONST(name, prio) XFA_SECTION_(name, "5_" XFA_STRINGIFY(prio))

/** Refuse a priority that would sort out of numeric order. */
#define XFA_CHECK_PRIO(prio) \
    XFA_STATIC_ASSERT(sizeof(XFA_STRINGIFY(prio)) == 5, \
                      "table priority " XFA_STRINGIFY(prio) " must have exactly four digits, " \
                      "for example 0010 or 1460, or the link-time order breaks")

/**
 * Number of elements between the markers of table `name` (the markers are
 * placed by the linker; their distance is only known at run time).
 */
#define XFA_LEN(type, name) \
    (((uintptr_t)(name##_end) - (uintptr_t)(name)) / sizeof(type))

#endif /* XFA_H */
