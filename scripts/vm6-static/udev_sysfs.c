/* The few libudev calls the agent makes, answered from sysfs the way libudev
 * itself answers them without a udev daemon. Only for the statically linked
 * programs of the RHEL 6 guest test: Debian ships no static libudev. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

struct udev {
	int refs;
};

struct sysattr {
	struct sysattr *next;
	char *name;
	char *value;
};

struct udev_device {
	struct udev *udev;
	char *syspath;
	struct sysattr *attrs;
};

struct udev *udev_new(void)
{
	struct udev *u = calloc(1, sizeof(*u));
	if (u)
		u->refs = 1;
	return u;
}

struct udev *udev_ref(struct udev *u)
{
	if (u)
		u->refs++;
	return u;
}

struct udev *udev_unref(struct udev *u)
{
	if (u && --u->refs == 0)
		free(u);
	return NULL;
}

struct udev_device *udev_device_new_from_syspath(struct udev *u, const char *syspath)
{
	char real[PATH_MAX];
	struct stat st;
	struct udev_device *d;

	if (!u || !syspath || !realpath(syspath, real) || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
		errno = ENODEV;
		return NULL;
	}
	d = calloc(1, sizeof(*d));
	if (!d)
		return NULL;
	d->syspath = strdup(real);
	if (!d->syspath) {
		free(d);
		return NULL;
	}
	d->udev = udev_ref(u);
	return d;
}

struct udev_device *udev_device_new_from_devnum(struct udev *u, char type, dev_t devnum)
{
	char path[64];

	if (type != 'b' && type != 'c') {
		errno = EINVAL;
		return NULL;
	}
	snprintf(path, sizeof(path), "/sys/dev/%s/%u:%u", type == 'b' ? "block" : "char",
		 major(devnum), minor(devnum));
	return udev_device_new_from_syspath(u, path);
}

const char *udev_device_get_syspath(struct udev_device *d)
{
	return d ? d->syspath : NULL;
}

/* Looks a name up among the values read so far. */
static const char *recalled(struct udev_device *d, const char *name)
{
	struct sysattr *a;

	for (a = d->attrs; a; a = a->next)
		if (strcmp(a->name, name) == 0)
			return a->value;
	return NULL;
}

/* Keeps a copy of a value read, so that it stays valid until the device is
 * released, as in libudev; NULL when no memory is left. */
static const char *remember(struct udev_device *d, const char *name, const char *value)
{
	struct sysattr *a = calloc(1, sizeof(*a));

	if (!a)
		return NULL;
	a->name = strdup(name);
	a->value = strdup(value);
	if (!a->name || !a->value) {
		free(a->name);
		free(a->value);
		free(a);
		return NULL;
	}
	a->next = d->attrs;
	d->attrs = a;
	return a->value;
}

/* The value stays valid until the device is released, as in libudev. */
const char *udev_device_get_sysattr_value(struct udev_device *d, const char *name)
{
	char path[PATH_MAX], buf[4096];
	const char *value;
	FILE *f;
	size_t n;

	if (!d || !name)
		return NULL;
	if ((value = recalled(d, name)))
		return value;
	if (snprintf(path, sizeof(path), "%s/%s", d->syspath, name) >= (int)sizeof(path))
		return NULL;
	f = fopen(path, "re");
	if (!f)
		return NULL;
	n = fread(buf, 1, sizeof(buf) - 1, f);
	fclose(f);
	buf[n] = '\0';
	while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
		buf[--n] = '\0';
	return remember(d, name, buf);
}

/* Without a udev database, libudev's properties are those of the device's
 * uevent file (DEVNAME, DEVTYPE, MAJOR, MINOR...). Kept beside the
 * attributes under a name no attribute can have. */
const char *udev_device_get_property_value(struct udev_device *d, const char *key)
{
	char path[PATH_MAX], line[4096], cached[PATH_MAX];
	const char *value;
	size_t klen;
	FILE *f;

	if (!d || !key || !*key)
		return NULL;
	if (snprintf(cached, sizeof(cached), "=%s", key) >= (int)sizeof(cached))
		return NULL;
	if ((value = recalled(d, cached)))
		return value;
	if (snprintf(path, sizeof(path), "%s/uevent", d->syspath) >= (int)sizeof(path))
		return NULL;
	f = fopen(path, "re");
	if (!f)
		return NULL;
	klen = strlen(key);
	value = NULL;
	while (fgets(line, sizeof(line), f)) {
		size_t n = strlen(line);
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			line[--n] = '\0';
		if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
			value = line + klen + 1;
			break;
		}
	}
	fclose(f);
	if (!value)
		return NULL;
	return remember(d, cached, value);
}

struct udev_device *udev_device_unref(struct udev_device *d)
{
	struct sysattr *a, *next;

	if (!d)
		return NULL;
	for (a = d->attrs; a; a = next) {
		next = a->next;
		free(a->name);
		free(a->value);
		free(a);
	}
	udev_unref(d->udev);
	free(d->syspath);
	free(d);
	return NULL;
}
