/* The floor of one I2C call made from Python: a minimal C extension whose
 * methods make the same system calls as the I2CManager call measured, on a bus
 * it opened itself, and nothing else (no argument conversion, no lock, no error
 * text). For bench/i2c_calls.py; not shipped, compiled into the bench ext folder.
 *
 *   i2c_ext.open(dev_path, addr, release, set_each)
 *       opens the bus and sets the slave address; `release`: each call lets the
 *       interpreter lock go around its system calls (Py_BEGIN_ALLOW_THREADS), as
 *       the module's transfers do; `set_each`: each call sets the slave address
 *       again first (I2C_SLAVE_FORCE), otherwise it is set once here
 *   i2c_ext.read_byte(addr)               read() of one byte -> int
 *   i2c_ext.block_read(addr, cmd, n)      I2C_SMBUS I2C-block read of 32 bytes -> bytes
 *   i2c_ext.write_read(addr, data, n)     I2C_RDWR of one byte out, two in -> bytes
 *   i2c_ext.close()
 *
 * The arguments are taken as the module's methods take them and ignored, like
 * _bench_noop's: the transfers are those of bench/i2c_floor.c. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int g_fd = -1;
static unsigned long g_addr;
static int g_release, g_set_each;

static PyObject* ext_open(PyObject* self, PyObject* args) {
    (void)self;
    const char* path;
    int release, set_each;
    if (!PyArg_ParseTuple(args, "skpp", &path, &g_addr, &release, &set_each)) return NULL;
    if (g_fd >= 0) {
        PyErr_SetString(PyExc_RuntimeError, "a bus is already open");
        return NULL;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    if (ioctl(fd, I2C_SLAVE_FORCE, g_addr) < 0) {
        close(fd);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    g_fd = fd;
    g_release = release;
    g_set_each = set_each;
    Py_RETURN_NONE;
}

/* mode 0: read_byte, 1: block_read, 2: write_read; as in i2c_floor.c */
static int transfer(int mode, uint8_t* out) {
    if (g_set_each && ioctl(g_fd, I2C_SLAVE_FORCE, g_addr) < 0) return -1;
    if (mode == 0) return read(g_fd, out, 1) < 0 ? -1 : 0;
    if (mode == 1) {
        union i2c_smbus_data data;
        data.block[0] = 32;
        struct i2c_smbus_ioctl_data a = {I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data};
        if (ioctl(g_fd, I2C_SMBUS, &a) < 0) return -1;
        memcpy(out, data.block + 1, 32);
        return 0;
    }
    uint8_t w = 0;
    struct i2c_msg msgs[2] = {{(uint16_t)g_addr, 0, 1, &w}, {(uint16_t)g_addr, I2C_M_RD, 2, out}};
    struct i2c_rdwr_ioctl_data rdwr = {msgs, 2};
    return ioctl(g_fd, I2C_RDWR, &rdwr) < 0 ? -1 : 0;
}

static int run(int mode, uint8_t* out) {
    int rc;
    if (g_release) {
        Py_BEGIN_ALLOW_THREADS
        rc = transfer(mode, out);
        Py_END_ALLOW_THREADS
    } else {
        rc = transfer(mode, out);
    }
    if (rc < 0) PyErr_SetFromErrno(PyExc_OSError);
    return rc;
}

static PyObject* ext_read_byte(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self, (void)args, (void)nargs;
    uint8_t b = 0;
    if (run(0, &b) < 0) return NULL;
    return PyLong_FromLong(b);
}

static PyObject* ext_block_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self, (void)args, (void)nargs;
    PyObject* out = PyBytes_FromStringAndSize(NULL, 32);
    if (!out) return NULL;
    if (run(1, (uint8_t*)PyBytes_AS_STRING(out)) < 0) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

static PyObject* ext_write_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self, (void)args, (void)nargs;
    PyObject* out = PyBytes_FromStringAndSize(NULL, 2);
    if (!out) return NULL;
    if (run(2, (uint8_t*)PyBytes_AS_STRING(out)) < 0) {
        Py_DECREF(out);
        return NULL;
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
    {"read_byte", (PyCFunction)(void (*)(void))ext_read_byte, METH_FASTCALL, NULL},
    {"block_read", (PyCFunction)(void (*)(void))ext_block_read, METH_FASTCALL, NULL},
    {"write_read", (PyCFunction)(void (*)(void))ext_write_read, METH_FASTCALL, NULL},
    {"close", ext_close, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "i2c_ext", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_i2c_ext(void) { return PyModule_Create(&module); }
