#ifndef QV_PLATFORM_AXPARAMETER_H
#define QV_PLATFORM_AXPARAMETER_H

/*
 * Development-host stand-in of the camera's application-parameter library.
 *
 * Parameters live in one small key=value file per parameter group under
 * $QUILLVISTA_ROOT/var/lib/axparameter/<group>.conf (see axparameterStore.h).
 * A name without a dot belongs to the handle's own group ("Enabled" of the
 * group "quillvista"); a name with a dot names its group first
 * ("Image.I0.Appearance.Rotation" is key "I0.Appearance.Rotation" of the group
 * "Image"). A leading "root." is accepted and ignored.
 *
 * Every get reads the store, so a change made by anyone is seen at once.
 * Registered callbacks are called on the default glib main context whenever a
 * value differs from the one last reported; they get the full name
 * ("root.<group>.<key>") and the new value.
 */

#include <glib.h>

G_BEGIN_DECLS

typedef struct _AXParameter AXParameter;

typedef void (*AXParameterCallback)(const gchar *name, const gchar *value, gpointer user_data);

/* NULL with *error set when the group has no parameters on this device. */
AXParameter *ax_parameter_new(const gchar *group, GError **error);
void ax_parameter_free(AXParameter *parameter);

/* *value is newly allocated (release with g_free). */
gboolean ax_parameter_get(AXParameter *parameter, const gchar *name, gchar **value,
                          GError **error);

/* Writes an existing parameter (atomically, under the store lock). */
gboolean ax_parameter_set(AXParameter *parameter, const gchar *name, const gchar *value,
                          gboolean do_sync, GError **error);

gboolean ax_parameter_register_callback(AXParameter *parameter, const gchar *name,
                                        AXParameterCallback callback, gpointer user_data,
                                        GError **error);
void ax_parameter_unregister_callback(AXParameter *parameter, const gchar *name);

G_END_DECLS

#endif
