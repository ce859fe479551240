#ifndef QV_PLATFORM_AXPARAMETER_STORE_H
#define QV_PLATFORM_AXPARAMETER_STORE_H

/*
 * The file store behind the parameter-library stand-in, shared with the
 * parhandclient stand-in.
 *
 * Folder: $QUILLVISTA_ROOT/var/lib/axparameter/ (or /var/lib/axparameter/).
 * One file per group, <group>.conf, lines "key=value"; in values "\\" stands
 * for a backslash, "\n" for a line feed and "\r" for a carriage return, so a
 * value of any text fits on one line. Lines starting with '#' are comments.
 * Writers take an exclusive flock on ".lock" in the folder and replace the file
 * by a rename, so readers never see half a file.
 */

#include <glib.h>

G_BEGIN_DECLS

#define AXP_STORE_ERROR (axp_store_error_quark())
GQuark axp_store_error_quark(void);

/* The store folder, newly allocated, without a trailing '/'. */
gchar *axp_store_dir(void);

/* Splits a parameter name into group and key. A leading "root." is ignored; a
 * name without a dot belongs to default_group (which may be NULL: then FALSE).
 * FALSE for an empty name, group or key, or for characters other than
 * letters, digits, '_', '-' and '.'. */
gboolean axp_store_split_name(const gchar *name, const gchar *default_group, gchar **group,
                              gchar **key);

gboolean axp_store_group_exists(const gchar *group);

/* *value newly allocated. FALSE with *error when the group or key is unknown. */
gboolean axp_store_get(const gchar *group, const gchar *key, gchar **value, GError **error);

/* Changes an existing key atomically under the store lock. */
gboolean axp_store_set(const gchar *group, const gchar *key, const gchar *value, GError **error);

G_END_DECLS

#endif
