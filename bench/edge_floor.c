/* The floor of edge-to-callback latency, for bench/edge_latency.py: the least
 * a binding can do to run a Python function on an edge. Not shipped; the
 * benchmark compiles it into build/bench-ext.
 *
 *   edge_floor.start(chip_path, line, callback)
 *       requests `line` as an input with both edges detected, and starts one
 *       thread that polls the request, reads the events and, for each, takes
 *       the interpreter lock (PyGILState_Ensure), calls callback() and lets
 *       the lock go;
 *   edge_floor.stop() -> list of the events' kernel timestamps (ns)
 *       stops and joins the thread and releases the line. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_STAMPS 100000

static int g_line_fd = -1, g_stop_fd = -1;
static PyObject* g_callback;
static pthread_t g_thread;
static int g_running;
static uint64_t g_stamps[MAX_STAMPS];
static size_t g_nstamps;

static void* run(void* arg) {
    (void)arg;
    struct gpio_v2_line_event ev[16];
    for (;;) {
        struct pollfd p[2] = {{g_line_fd, POLLIN, 0}, {g_stop_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        ssize_t n = read(g_line_fd, ev, sizeof ev);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < (size_t)n / sizeof ev[0]; ++i) {
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject* r = PyObject_CallNoArgs(g_callback);
            if (!r) PyErr_Print();
            Py_XDECREF(r);
            PyGILState_Release(gil);
            if (g_nstamps < MAX_STAMPS) g_stamps[g_nstamps++] = ev[i].timestamp_ns;
        }
    }
    return NULL;
}

static PyObject* start(PyObject* self, PyObject* args) {
    (void)self;
    const char* chip_path;
    unsigned line;
    PyObject* callback;
    if (!PyArg_ParseTuple(args, "sIO", &chip_path, &line, &callback)) return NULL;
    if (g_running) {
        PyErr_SetString(PyExc_RuntimeError, "already started");
        return NULL;
    }
    int chip = open(chip_path, O_RDWR | O_CLOEXEC);
    if (chip < 0) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, chip_path);
    struct gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = line;
    req.num_lines = 1;
    strcpy(req.consumer, "edge-floor");
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    int rc = ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    close(chip);
    if (rc < 0) return PyErr_SetFromErrno(PyExc_OSError);
    g_line_fd = req.fd;
    g_stop_fd = eventfd(0, EFD_CLOEXEC);
    Py_INCREF(callback);
    g_callback = callback;
    g_nstamps = 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    rc = pthread_create(&g_thread, NULL, run, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (rc != 0) {
        errno = rc;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    g_running = 1;
    Py_RETURN_NONE;
}

static PyObject* stop(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    if (!g_running) Py_RETURN_NONE;
    uint64_t one = 1;
    if (write(g_stop_fd, &one, sizeof one) < 0) return PyErr_SetFromErrno(PyExc_OSError);
    Py_BEGIN_ALLOW_THREADS
    pthread_join(g_thread, NULL);
    Py_END_ALLOW_THREADS
    g_running = 0;
    close(g_line_fd);
    close(g_stop_fd);
    Py_CLEAR(g_callback);
    PyObject* out = PyList_New((Py_ssize_t)g_nstamps);
    if (!out) return NULL;
    for (size_t i = 0; i < g_nstamps; ++i) PyList_SET_ITEM(out, (Py_ssize_t)i, PyLong_FromUnsignedLongLong(g_stamps[i]));
    return out;
}

static PyMethodDef methods[] = {
    {"start", start, METH_VARARGS, "start(chip_path, line, callback)"},
    {"stop", stop, METH_NOARGS, "stop() -> list of event timestamps (ns)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "edge_floor", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_edge_floor(void) { return PyModule_Create(&module); }
