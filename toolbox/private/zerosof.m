function Z = zerosof(n, V)
% ZEROSOF  Zeros of size n in V's class (false for logical, which zeros()
% cannot make).
if islogical(V)
  Z = false(n);
else
  Z = zeros(n, class(V));
end
end
