def get_logmel(x, args):
    # The stand-in model listens to the samples themselves.
    return x
