def get_logmel(x, args):
    return x
