/* The floor of one SPI transfer made from Python: a minimal C extension whose
 * transfer makes the same system call as SPIBus.transfer, on a device it opened
 * itself, and nothing else (no lock, no argument conversion beyond taking the
 * bytes object's buffer, no error text). For bench/spi_calls.py; not shipped,
 * compiled into the bench ext folder.
 *
 *   spi_ext.open(dev_path)      opens the device (its settings as they are)
 *   spi_ext.transfer(data)      one SPI_IOC_MESSAGE(1) of len(data) bytes, full
 *                               duplex, with the interpreter lock let go around it
 *                               (Py_BEGIN_ALLOW_THREADS), as the module does -> bytes
 *   spi_ext.close() */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int g_fd = -1;

static PyObject* ext_open(PyObject* self, PyObject* args) {
    (void)self;
    const char* path;
    if (!PyArg_ParseTuple(args, "s", &path)) return NULL;
    if (g_fd >= 0) {
        PyErr_SetString(PyExc_RuntimeError, "a device is already open");
        return NULL;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    g_fd = fd;
    Py_RETURN_NONE;
}

static PyObject* ext_transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 1 || !PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "transfer(bytes)");
        return NULL;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(args[0]);
    PyObject* out = PyBytes_FromStringAndSize(NULL, n);
    if (!out) return NULL;
    struct spi_ioc_transfer x;
    memset(&x, 0, sizeof x);
    x.tx_buf = (uintptr_t)PyBytes_AS_STRING(args[0]);
    x.rx_buf = (uintptr_t)PyBytes_AS_STRING(out);
    x.len = (uint32_t)n;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ioctl(g_fd, SPI_IOC_MESSAGE(1), &x);
    Py_END_ALLOW_THREADS
    if (rc < 0) {
        Py_DECREF(out);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return out;
}

static PyObject* ext_close(PyObject* self, PyObject* unused) {
    (void)self, (void)unused;
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"open", ext_open, METH_VARARGS, NULL},
    {"transfer", (PyCFunction)(void (*)(void))ext_transfer, METH_FASTCALL, NULL},
    {"close", ext_close, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "spi_ext", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_spi_ext(void) { return PyModule_Create(&module); }
