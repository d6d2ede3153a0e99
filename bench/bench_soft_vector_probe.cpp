// Probe, not a kernel: how fast could the global affine forward pass run on two double
// lanes with our exp and log1p?  Times the engine's pass (forward and backward, C library
// exp and log1p) against two vector forward passes on full tables, which agree with each
// other bit for bit:
//   - rows: the terms of a row that need only the row above, two columns at a time, then
//     the horizontal chain of FY one cell at a time;
//   - strip: two rows at once, lane 0 at (i, j) and lane 1 at (i+1, j-1), every term in
//     vector lanes.
// Usage: bench_soft_vector_probe [m]
#include "engines/engines.hpp"
#include "kernels/vmath.hpp"
#include <chrono>
#include <cstdio>
#include <random>
#include <cstring>
using namespace vireon;
using namespace vireon::simd;
using namespace vireon::simd::native;
using V = f64x2;
constexpr double NI = -std::numeric_limits<double>::infinity();
inline V lae(V a, V b) {
  const auto an = cmpeq(a, V::neg_inf()), bn = cmpeq(b, V::neg_inf());
  const auto gt = cmpgt(a, b);
  const V hi = select(gt, a, b), lo = select(gt, b, a);
  const V d = lo - hi;
  const auto sh = and_(cmplt(d, V::set1(-45.0)), cmpge(bits_and(hi, V::set1(std::bit_cast<double>(0x7fffffffffffffffull))), V::set1(0x1p-8)));
  V r;
  if (movemask(sh) == 3) r = hi; else r = select(sh, hi, hi + vmath::log1p(vmath::exp(d)));
  r = select(bn, a, r);
  return select(an, b, r);
}
inline double lae_s(double a, double b) {
  if (a == NI) return b; if (b == NI) return a;
  double hi = a > b ? a : b, d = a > b ? b - a : a - b;
  if (d < -45.0) { if (std::fabs(hi) >= 0x1p-8) return hi; }
  return hi + vmath::log1p(vmath::exp(d));
}
int main(int argc, char**argv){
  int m = argc>1? atoi(argv[1]):1000, n=m;
  std::mt19937 rng(1); std::uniform_int_distribution<int> sym(0,3);
  std::vector<uint8_t> a(m), b(n); for(auto&c:a)c=sym(rng); for(int j=0;j<n;j++) b[j]=(rng()%4)?a[j]:sym(rng);
  AlignParams p; p.alphabet=Alphabet::get("ACGT"); p.matrix.resize(16); for(int x=0;x<4;x++)for(int y=0;y<4;y++)p.matrix[4*x+y]=x==y?2.0:-1.0;
  p.gap_open_a=3.1;p.gap_extend_a=0.7;p.gap_open_b=2.9;p.gap_extend_b=0.8;
  FullDpEngineT<double, DpModel::NwAffine> e; DpBufferT<double> buf; e.set_problem(a,b,p,0); e.compute_forward_back(buf);
  auto t0=std::chrono::steady_clock::now(); e.compute_forward_back(buf); double tfb=std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count();
  // vector forward
  const int64_t st=n+1; std::vector<double> FM((m+1)*st,NI),FX((m+1)*st,NI),FY((m+1)*st,NI);
  const double go_a=p.gap_open_a,ge_a=p.gap_extend_a,go_b=p.gap_open_b,ge_b=p.gap_extend_b;
  FM[0]=0; for(int i=1;i<=m;i++) FX[i*st]=-(i*ge_b+go_b); for(int j=1;j<=n;j++) FY[j]=-(j*ge_a+go_a);
  t0=std::chrono::steady_clock::now();
  for(int i=1;i<=m;i++){
    const double* srow=&p.matrix[4*a[i-1]]; int64_t r=i*st,u=(i-1)*st;
    int j=1;
    for(;j+1<=n;j+=2){
      V s=V::set(srow[b[j-1]],srow[b[j]]);
      V vm=lae(lae(load(&FM[u+j-1]),load(&FX[u+j-1])),load(&FY[u+j-1]))+s;
      V vx=lae(lae((load(&FM[u+j])-V::set1(go_b))-V::set1(ge_b), load(&FX[u+j])-V::set1(ge_b)), (load(&FY[u+j])-V::set1(go_b))-V::set1(ge_b));
      store(&FM[r+j],vm); store(&FX[r+j],vx);
    }
    for(;j<=n;j++){ FM[r+j]=lae_s(lae_s(FM[u+j-1],FX[u+j-1]),FY[u+j-1])+srow[b[j-1]]; FX[r+j]=lae_s(lae_s((FM[u+j]-go_b)-ge_b,FX[u+j]-ge_b),(FY[u+j]-go_b)-ge_b);}
    j=1;
    for(;j+1<=n;j+=2){ V pm=lae((load(&FM[r+j-1])-V::set1(go_a))-V::set1(ge_a),(load(&FX[r+j-1])-V::set1(go_a))-V::set1(ge_a)); store(&FY[r+j],pm);}
    for(;j<=n;j++) FY[r+j]=lae_s((FM[r+j-1]-go_a)-ge_a,(FX[r+j-1]-go_a)-ge_a);
    for(j=1;j<=n;j++) FY[r+j]=lae_s(FY[r+j],FY[r+j-1]-ge_a);
  }
  double tv=std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count();
  double lz=lae_s(lae_s(FM[m*st+n],FX[m*st+n]),FY[m*st+n]);
  // two-row strip: lane 0 = (i, j), lane 1 = (i+1, j-1)
  std::vector<double> GM((m+1)*st,NI),GX((m+1)*st,NI),GY((m+1)*st,NI);
  GM[0]=0; for(int i=1;i<=m;i++) GX[i*st]=-(i*ge_b+go_b); for(int j=1;j<=n;j++) GY[j]=-(j*ge_a+go_a);
  auto cell=[&](int i,int j){ const double* srow=&p.matrix[4*a[i-1]]; int64_t r=i*st,u=(i-1)*st;
      GM[r+j]=lae_s(lae_s(GM[u+j-1],GX[u+j-1]),GY[u+j-1])+srow[b[j-1]];
      GX[r+j]=lae_s(lae_s((GM[u+j]-go_b)-ge_b,GX[u+j]-ge_b),(GY[u+j]-go_b)-ge_b);
      GY[r+j]=lae_s(lae_s((GM[r+j-1]-go_a)-ge_a,(GX[r+j-1]-go_a)-ge_a),GY[r+j-1]-ge_a);};
  const V gob=V::set1(go_b), geb=V::set1(ge_b), goa=V::set1(go_a), gea=V::set1(ge_a);
  t0=std::chrono::steady_clock::now();
  int i=1;
  for(;i+1<=m;i+=2){
    int64_t r0=i*st, r1=(i+1)*st, u0=(i-1)*st;
    cell(i,1);
    const double* s0=&p.matrix[4*a[i-1]]; const double* s1=&p.matrix[4*a[i]];
    for(int j=2;j<=n;j++){
      // lane0 (i,j): up row u0, cur r0; lane1 (i+1,j-1): up row r0, cur r1
      auto L2=[&](const std::vector<double>&T,int64_t k0,int64_t k1){return V::set(T[k0],T[k1]);};
      V dM=L2(GM,u0+j-1,r0+j-2), dX=L2(GX,u0+j-1,r0+j-2), dY=L2(GY,u0+j-1,r0+j-2);
      V uM=L2(GM,u0+j,r0+j-1), uX=L2(GX,u0+j,r0+j-1), uY=L2(GY,u0+j,r0+j-1);
      V lM=L2(GM,r0+j-1,r1+j-2), lX=L2(GX,r0+j-1,r1+j-2), lY=L2(GY,r0+j-1,r1+j-2);
      V s=V::set(s0[b[j-1]],s1[b[j-2]]);
      V vm=lae(lae(dM,dX),dY)+s;
      V vx=lae(lae((uM-gob)-geb,uX-geb),(uY-gob)-geb);
      V vy=lae(lae((lM-goa)-gea,(lX-goa)-gea),lY-gea);
      GM[r0+j]=get_lane<0>(vm); GM[r1+j-1]=get_lane<1>(vm);
      GX[r0+j]=get_lane<0>(vx); GX[r1+j-1]=get_lane<1>(vx);
      GY[r0+j]=get_lane<0>(vy); GY[r1+j-1]=get_lane<1>(vy);
    }
    cell(i+1,n);
  }
  for(;i<=m;i++) for(int j=1;j<=n;j++) cell(i,j);
  double ts=std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count();
  // The engine's own forward recurrence with the C library, alone.
  auto lae_c=[](double a,double b){ if(a==NI) return b; if(b==NI) return a; double hi=a>b?a:b, d=a>b?b-a:a-b;
      if(d< -45.0){ if(std::fabs(hi)>=0x1p-8) return hi; if(d< -746.0) return hi+0.0; } return hi+std::log1p(std::exp(d)); };
  std::vector<double> CM((m+1)*st,NI),CX((m+1)*st,NI),CY((m+1)*st,NI);
  CM[0]=0; for(int i=1;i<=m;i++) CX[i*st]=-(i*ge_b+go_b); for(int j=1;j<=n;j++) CY[j]=-(j*ge_a+go_a);
  t0=std::chrono::steady_clock::now();
  for(int i=1;i<=m;i++){ const double* srow=&p.matrix[4*a[i-1]]; int64_t r=i*st,u=(i-1)*st;
    for(int j=1;j<=n;j++){
      CM[r+j]=lae_c(lae_c(CM[u+j-1],CX[u+j-1]),CY[u+j-1])+srow[b[j-1]];
      CX[r+j]=lae_c(lae_c((CM[u+j]-go_b)-ge_b,CX[u+j]-ge_b),(CY[u+j]-go_b)-ge_b);
      CY[r+j]=lae_c(lae_c((CM[r+j-1]-go_a)-ge_a,(CX[r+j-1]-go_a)-ge_a),CY[r+j-1]-ge_a);}}
  double tc=std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count();
  printf("forward alone, C library, scalar: %.3f s\n", tc);
  bool same = std::memcmp(GM.data(),FM.data(),GM.size()*8)==0 && std::memcmp(GY.data(),FY.data(),GY.size()*8)==0&& std::memcmp(GX.data(),FX.data(),GX.size()*8)==0;
  printf("strip fwd %.3f s, same tables as the row scheme: %d\n", ts, (int)same);
  printf("current fb (fwd+bwd, libm) %.3f s; vector fwd only %.3f s; log_z %.17g vs %.17g\n",tfb,tv,e.log_z(),lz);
}
