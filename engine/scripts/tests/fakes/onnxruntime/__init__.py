"""Stand-in for onnxruntime: the session options the speech model sets."""


class SessionOptions:
    """0 threads: onnxruntime's own choice, one a core of the machine."""

    def __init__(self):
        self.intra_op_num_threads = 0
        self.inter_op_num_threads = 0
        self._config = {}

    def add_session_config_entry(self, key, value):
        self._config[key] = value

    def get_session_config_entry(self, key):
        return self._config[key]
