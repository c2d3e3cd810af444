/* The floor of one GPIO call made from Python: a minimal C extension whose
 * methods make the same ioctl as the call measured, on a line it requested
 * itself, and nothing else (no argument conversion, no look-up, no lock).
 * For bench/gpio_calls.py; not shipped, compiled into the bench ext folder.
 *
 *   ioctl_ext.request(chip_path, line, output)   requests the line (an output
 *                                                driven high, or an input)
 *   ioctl_ext.set(line, state)    GPIO_V2_LINE_SET_VALUES_IOCTL, writing high
 *                                 when `state` is the object given as `high`
 *   ioctl_ext.get(line)           GPIO_V2_LINE_GET_VALUES_IOCTL -> bool
 *   ioctl_ext.release()
 *
 * The arguments of set and get are taken as the module's methods take them
 * and ignored (but for the identity test of `state`), like _bench_noop's. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int g_fd = -1;
static PyObject* g_high;

static PyObject* ext_request(PyObject* self, PyObject* args) {
    (void)self;
    const char* chip_path;
    unsigned line;
    int output;
    PyObject* high = Py_None;
    if (!PyArg_ParseTuple(args, "sIp|O", &chip_path, &line, &output, &high)) return NULL;
    if (g_fd >= 0) {
        PyErr_SetString(PyExc_RuntimeError, "a line is already requested");
        return NULL;
    }
    int chip = open(chip_path, O_RDWR | O_CLOEXEC);
    if (chip < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, chip_path);
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = line;
    req.num_lines = 1;
    strcpy(req.consumer, "ioctl-ext");
    if (output) {
        req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = 1;
        req.config.attrs[0].mask = 1;
    } else {
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    }
    int rc = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    close(chip);
    if (rc < 0) return PyErr_SetFromErrno(PyExc_OSError);
    g_fd = req.fd;
    Py_INCREF(high);
    Py_XSETREF(g_high, high);
    Py_RETURN_NONE;
}

static PyObject* ext_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    struct gpio_v2_line_values v = {.bits = nargs > 1 && args[1] == g_high, .mask = 1};
    if (ioctl(g_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0) return PyErr_SetFromErrno(PyExc_OSError);
    Py_RETURN_NONE;
}

static PyObject* ext_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    (void)args;
    (void)nargs;
    struct gpio_v2_line_values v = {.bits = 0, .mask = 1};
    if (ioctl(g_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0) return PyErr_SetFromErrno(PyExc_OSError);
    return PyBool_FromLong(v.bits & 1);
}

static PyObject* ext_release(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"request", ext_request, METH_VARARGS, NULL},
    {"set", (PyCFunction)(void (*)(void))ext_set, METH_FASTCALL, NULL},
    {"get", (PyCFunction)(void (*)(void))ext_get, METH_FASTCALL, NULL},
    {"release", ext_release, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "ioctl_ext", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_ioctl_ext(void) { return PyModule_Create(&module); }
