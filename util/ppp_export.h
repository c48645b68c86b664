/* Marks the functions of the library's C interface. Everything else is hidden. */
#ifndef PPP_EXPORT_H
#define PPP_EXPORT_H

#if defined(__GNUC__)
#define PPP_EXPORT __attribute__((visibility("default")))
#else
#define PPP_EXPORT
#endif

#ifdef __cplusplus
#define PPP_EXTERN_C_BEGIN extern "C" {
#define PPP_EXTERN_C_END }
#else
#define PPP_EXTERN_C_BEGIN
#define PPP_EXTERN_C_END
#endif

#endif /* PPP_EXPORT_H */
