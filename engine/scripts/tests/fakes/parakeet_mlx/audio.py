def get_logmel(x, config):
    return x
